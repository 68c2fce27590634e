// 繁體中文.
I18N_DICTS['zh-Hant'] = {
  zediz: {
    update: { available: '新版本 {ver} 已推出', open: '取得', dismiss: '關閉' },
    picker: {
      title: '選擇你的虛擬形象', sub: '選擇在房間裡代表你的畫面，之後隨時可以變更。', src_window: '視窗', src_camera: '攝影機', src_image: '圖片', src_spout: 'Spout2',
      image_last: '上次的圖片', image_other: '其他圖片…', spout_none: '找不到 Spout2 傳送端', spout_wait: '正在等待傳送端… 請啟動你的虛擬形象軟體', later: '稍後',
      spout_applied: '正在顯示 Spout2 傳送端 {name}',
    },
    entry: {
      tagline: '以虛擬形象相聚，一起直播', bg_c1_title: '第一種顏色', bg_c2_title: '第二種顏色', dir_v: '直向', dir_h: '橫向', dir_diag_dr: '斜向（往右下）',
      dir_diag_dl: '斜向（往左下）',
    },
    stream: {
      btn: '直播模式', btn_on: '直播模式中', title: '固定舞台，讓畫布保持乾淨以便直播', banner: '直播模式下無法編輯舞台，請先關閉直播模式。', release: '關閉',
      howto: '直播模式已開啟：請在直播軟體中擷取直播畫面。要再次編輯，請按「關閉」。', help_title: '直播模式的用法', fps: '畫面 {fps} fps',
    },
    header: {
      not_joined: '未進入房間', id_btn: '代碼', id_btn_title: '複製房間代碼', share_title: '複製邀請連結', lock_title: '鎖定', compose_btn: '構圖',
      compose_title: '固定所有人的版面配置', roombg_btn: '背景', roombg_title: '房間背景', out_res_label: '輸出', out_res_title: '輸出解析度（重新啟動後生效）',
      out_fps_label: '輸出 FPS', send_label: '畫質', bitrate_title: '傳送位元率（下次開始時生效）', quality_low: '低 (1.5M)', quality_mid: '標準 (4M)',
      quality_high: '高 (8M)', leave_title: '離開房間', avatar_source_btn: '虛擬形象', avatar_source_title: '選擇用來顯示你的虛擬形象的畫面',
      host_fps_label: 'FPS 上限', host_fps_title: '房間內所有人的傳送影格率上限',
    },
    sidebar: {
      edit_frozen_note: '暫時無法編輯（房主正在管理版面配置，或直播模式已開啟）', kick_btn: '移出', preset_name_ph: '預設名稱', sel_title: '選取的圖層',
      name_ph: '顯示名稱', mask_title: '形狀', autofit: '自動構圖', shot_up: '特寫', shot_shoulder: '肩部以上', shot_bust: '胸部以上',
      shot_waist: '腰部以上',
    },
    peers: { you: '你' },
    toast: {
      not_joined: '你還沒有進入房間', code_copied: '已複製房間代碼 {code}', url_copied: '已複製邀請連結', res_changed: '輸出解析度將在重新啟動後生效',
      out_fps_changed: '已變更輸出影格率', layout_reset: '版面配置已重設', no_camera: '找不到攝影機', no_spout: '還沒有 Spout2 傳送端。一旦啟動，你的形象就會出現。',
      no_clipboard_image: '剪貼簿中沒有圖片', fps_changed: '傳送影格率將從下次開始時生效', bitrate_changed: '畫質將從下次開始時生效',
    },
    spout: { banner_msg: '要把畫布匯入 OBS，請安裝 OBS 用的 Spout2 外掛程式。', install_btn: '安裝', install_fail: '無法安裝外掛程式' },
  },
  camcut: { menu: '攝影機（去除背景）', failed: '背景去背失敗，已關閉' },
  photo: {
    btn: '拍照', timer: '定時', timer_off: '無', timer_3: '3 秒', timer_5: '5 秒', timer_10: '10 秒', all: '所有人', shoot: '拍攝',
    open_dir: '開啟資料夾', saved: '已儲存 {name}', empty: '還沒有可儲存的內容', failed: '無法儲存照片',
  },
  entry: {
    tagline: '以虛擬形象相聚，一起直播', name_label: '名字', name_ph: '顯示名稱（最多 20 字）', title_label: '頭銜', title_ph: '頭銜（最多 30 字）',
    color_label: '顏色', color_hint: '用於你的名牌', bg_label: '名牌背景', bg_enable: '使用背景', bg_grad: '漸層', bg_dir_v: '直向', bg_dir_h: '橫向',
    create_btn: '建立房間', or_divider: '或', code_label: '房間代碼', code_ph: '6 碼代碼', join_btn: '加入', guide_link: '使用說明',
    legal_link: '使用條款', contact_link: '社群',
  },
  reconnect: { heading: '連線已中斷，正在重新連線…', btn: '立即重新連線' },
  room: {
    role_guest: '成員', role_host: '房主', connecting: '連線中…', chroma_label: '背景', chroma_green: '綠色', chroma_blue: '藍色',
    chroma_magenta: '洋紅', chroma_none: '無', mode_a: 'A 共享', mode_b: 'B 個人', mode_c: 'C 畫面分享', show_self: '顯示自己', leave: '離開',
    no_source: '無來源', capture: '擷取', camera: '攝影機', image: '圖片', trim: '裁切', trim_confirm: '確定', trim_cancel: '取消',
    sensitivity: '語音靈敏度', send_fps: '傳送 FPS', peers_heading: '參與者', peers_unit: '人', transfer_btn: '轉讓房主',
    transfer_confirm: '要把房主轉讓給 {name} 嗎？', kick_now: '立即移出', kick_5min: '移出 5 分鐘', kick_forever: '永久移出', lock_open: '🔓 開放',
    lock_locked: '🔒 已鎖定', kicked_now: '你已被移出房間', kicked_temp: '你已被移出房間 5 分鐘', kicked_session: '你已被移出此房間',
    room_locked_msg: '此房間已鎖定',
  },
  charbadge: { title: '角色徽章', pick: '選擇圖片', paste_fail: '剪貼簿中沒有圖片' },
  guide: {
    snap: '貼齊參考線', hide: '隱藏參考', showing: '版面參考', show: '顯示參考', toast_unmatched: '有些位置還沒有人，參考圖顯示了他們的位置',
    image_failed: '還沒有預覽，已不帶圖片儲存',
  },
  roombg: {
    title: '房間背景', pick: '選擇檔案', paste: '貼上', withdraw: '撤回我的背景', none: '無背景', close: '關閉', empty: '還沒有人提供背景', selected: '使用中',
    by: '來自 {name}', too_large: '圖片太大，即使用最低畫質也放不下', toast_offered: '已向房間提供你的背景', video_too_large: '影片超過 8 MB',
    video_too_long: '影片超過 30 秒', video_too_big: '影片超過 1920×1080', video_unreadable: '無法讀取影片', crop_title: '裁切背景', crop_ok: '就用這個',
    crop_cancel: '取消', apply: '就用這個', confirm_title: '新的房間背景', confirm_hint: '房主選擇了背景，要顯示嗎？', confirm_yes: '顯示',
    confirm_no: '暫時不要',
  },
  roomitem: {
    add: '新增房間道具', you: '你', full: '最多可以放置 {n} 個道具', fail_type: '無法使用這種檔案類型', fail_size: '檔案太大', fail_side: '圖片尺寸太大',
    fail_url: '無法處理圖片', fail_decode: '無法讀取圖片', need_room: '請先進入房間', remove: '移除', remove_item: '移除這個道具', reset_size: '原始大小',
  },
  modeb: {
    preset_title: '個人預設', preset_sel_ph: '選擇預設', preset_save: '儲存', preset_overwrite: '覆寫', preset_name_prompt: '預設名稱',
    preset_delete_confirm: '要刪除預設 {name} 嗎？',
  },
  camsel: {
    title: '選擇攝影機', device_n: '攝影機 {n}', error_default: '無法開啟攝影機', error_device: '無法開啟攝影機 {name}', hint: '請關閉正在使用攝影機的其他應用程式',
    vtuber_warn: '你的真實面容將顯示在房間裡', confirm_q: '要在房間裡顯示你的攝影機畫面嗎？', cancel: '取消', ok: '確定',
  },
  modea: {
    layers_title: '圖層', manage_title: '版面管理', mode_host: '房主管理', mode_self: '各自配置', reset: '重設', reset_confirm: '要重設所有人的版面配置嗎？',
    tpl_circle: '圓形', tpl_rect169: '16:9', shape_title: '形狀', shape_none: '無', shape_circle: '圓形', shape_square: '方形',
    shape_rect169: '16:9', size_label: '大小', gap_label: '間距',
  },
};
